/*
 * Encodes the pixels of a Canvas as a PNG file through libpng, or, without KVB_HAVE_PNG, only
 * reports that the support is absent. WritePng owns the file handle and the table of row pointers,
 * while Encode owns the libpng structures. An error inside libpng goes through OnError, which
 * stores the text in Messages and jumps back into Encode; WritePng then builds its error from that
 * text.
 */
#include "tools/kvb/plot_png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/kvb/plot_render.h"

#ifdef KVB_HAVE_PNG
#include <png.h>
#endif

namespace kovard::kvb {

#ifdef KVB_HAVE_PNG
namespace {

// Messages of libpng are kept for the caller; its errors end in a longjmp back to
// Encode, whose frame holds nothing that needs destroying.
struct Messages {
  // Empty means that no message came; longer messages are cut to 199 characters.
  char text[200] = "";
};

// Must not return: libpng relies on its error handler to leave by a jump.
void OnError(png_structp png, png_const_charp message) {
  if (auto* m = static_cast<Messages*>(png_get_error_ptr(png)))
    std::snprintf(m->text, sizeof m->text, "%s", message);
  png_longjmp(png, 1);
}

// Replaces the default handler, which would print to stderr.
void OnWarning(png_structp, png_const_charp) {}

bool Encode(FILE* file, int width, int height, png_bytep* rows, Messages* messages) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, messages, OnError, OnWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp gives 0 at first and 1 after OnError jumps, so one branch cleans up after both kinds of
  // failure. png and info are not changed after this point, so their values still hold after the
  // jump.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePng(const std::string& path, const Canvas& picture, std::string& error) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<png_bytep> rows(static_cast<size_t>(picture.Height()));
  // libpng reads the rows only; its interface is not const.
  auto* pixels = const_cast<uint8_t*>(picture.Pixels().data());
  // Rows lie without padding: at width 800, row 2 starts at byte 4800.
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = pixels + y * static_cast<size_t>(picture.Width()) * 3;
  Messages messages;
  const bool encoded = Encode(file, picture.Width(), picture.Height(), rows.data(), &messages);
  // Closes on success and failure alike; buffered bytes may be written only now, so its result
  // counts too.
  const bool closed = std::fclose(file) == 0;
  if (encoded && closed) return true;
  error = path + ": cannot be written" + (messages.text[0] ? std::string(" (") + messages.text + ")" : "");
  std::remove(path.c_str());
  return false;
}

#else

bool WritePng(const std::string& path, const Canvas&, std::string& error) {
  error = path + ": this kvb was built without PNG support (libpng)";
  return false;
}

#endif

}  // namespace kovard::kvb
