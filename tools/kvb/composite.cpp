/*
 * Walks a channel description depth first to find where each value lies in a packed sample. The
 * running offset is shared by the whole recursion, so the visiting order defines the layout.
 * Leaves point into the description, which must outlive them.
 */
#include "tools/kvb/composite.h"

#include <algorithm>

namespace kovard::kvb {
namespace {

void Collect(const CQXChannel& c, const std::string& name, std::vector<uint32_t>& path,
             const std::vector<uint32_t>& prefix, uint32_t& offset, int depth,
             std::vector<Leaf>& out, bool& tooDeep) {
  if (depth > CQXChannel::kMaxNesting) {
    tooDeep = true;
    return;
  }
  // A node without children holds one value of its type (arrays and records hold
  // none of their own).
  const int32_t own = c.GetChannelCount() == 0 ? c.GetDataSize() : 0;
  if (own > 0) {
    const auto bytes = static_cast<uint32_t>(own);
    const size_t n = std::min(path.size(), prefix.size());
    // A leaf outside the prefix is not listed but still moves the offset on. With children of 8, 4
    // and 4 bytes and prefix {2}, only the third is listed, at offset 12. A path shorter than the
    // prefix never matches.
    if (path.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.begin() + n, path.begin()))
      out.push_back({name, c.GetDataType(), offset, path, &c});
    offset += bytes;
  }
  for (int32_t i = 0; i < c.GetChannelCount(); ++i) {
    const CQXChannel* child = c.GetChannelAt(i);
    if (!child) continue;
    const std::string childName = c.GetDataType() == eQXRecord && !child->GetName().empty()
                                      ? name + "." + child->GetName()
                                      : name + "[" + std::to_string(i) + "]";
    path.push_back(static_cast<uint32_t>(i));
    Collect(*child, childName, path, prefix, offset, depth + 1, out, tooDeep);
    path.pop_back();
  }
}

}  // namespace

std::vector<Leaf> LeavesOf(const CQXChannel& description, const std::string& name,
                           const std::vector<uint32_t>& prefix) {
  std::vector<Leaf> out;
  std::vector<uint32_t> path;
  uint32_t offset = 0;
  bool tooDeep = false;
  Collect(description, name, path, prefix, offset, 0, out, tooDeep);
  // A subtree cut off for its depth added nothing to the offset, so later offsets cannot be relied
  // on and all leaves are dropped.
  if (tooDeep) out.clear();
  return out;
}

}  // namespace kovard::kvb
