// A simulation that records step by step while the test watches: live_recorder FILE
// creates FILE with one transient analysis (channels t [s], v(out) [V] and a
// character channel level), then for every line "N" on standard input records N
// more steps, flushes them into the file and answers "recorded TOTAL". It closes
// the database at the end of its input.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "kovard/kovard.h"

int main(int argc, char** argv) {
  using namespace kovard;
  if (argc != 2) {
    std::fprintf(stderr, "usage: live_recorder FILE\n");
    return 2;
  }
  CKVBase* db = CreateVorandelDataBase(argv[1]);
  if (!db) return 1;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "live", 1, 0, "t");
  CKVBStreamDataSet* t =
      table ? db->USER_AddChannel(table, "t", "s", "simulation time", 1) : nullptr;
  CKVBStreamDataSet* v = table ? db->USER_AddChannel(table, "v(out)", "V", "", 1) : nullptr;
  CKVBStreamDataSet* level = table ? db->USER_AddChannel(table, "level", "", "", 7) : nullptr;
  if (!t || !v || !level) return 1;
  int32_t steps = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    const int32_t more = std::stoi(line);
    for (int32_t k = 0; k < more; ++k, ++steps) {
      const double time = steps * 1e-3;
      const double value = std::sin(2 * M_PI * time * 5);
      if (t->Store(time, steps + 1) != 1 || v->Store(value, steps + 1) != 1 ||
          level->Set(value >= 0 ? 'H' : 'L', steps + 1) != 1 || level->Store() != 1)
        return 1;
    }
    if (db->Flush(1) != 1) return 1;
    std::printf("recorded %d\n", steps);
    std::fflush(stdout);
  }
  CloseVorandelDataBase(db);
  return 0;
}
