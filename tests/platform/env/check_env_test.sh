#!/usr/bin/env bash
# scripts/check_env.sh on small source trees: each line of the table is one file
# and whether the check must pass with it.
set -euo pipefail
exec bash "$(dirname "$0")/../check_on_trees.sh" "$1" <<'TABLE'
pass|platform/env/settings.cpp|const char* v = std::getenv(name);
fail|core/kvbase.cpp|const char* v = std::getenv("KOVARD_MMAP");
fail|include/kovard/storage.h|inline bool On() { return secure_getenv("X") != nullptr; }
pass|core/kvbase.cpp|// std::getenv is read in one place only
pass|core/kvbase.cpp|int a = 1; /* getenv */ int b = 2;
pass|platform/fs/posix_vfs.cpp|int fd = ::open(path.c_str(), O_RDONLY);
fail|platform/storage/api.cpp|int fd = ::open(path.c_str(), O_RDONLY);
fail|core/kvb_maintenance.cpp|std::filesystem::permissions(copy, status.permissions(), ec);
fail|recorder/com_database.cpp|if (::stat(path.c_str(), &st) != 0) return false;
fail|automation/auto_kvb_access.cpp|#include <sys/stat.h>
fail|platform/paths.cpp|if (statvfs(p.c_str(), &vfs) != 0) return false;
fail|module/resources.cpp|FILE* f = fopen(path.c_str(), "r");
fail|streams/kvb_stream_file.cpp|std::ifstream in(path);
fail|outside/kernova.cpp|std::remove(path.c_str());
pass|platform/runtime_class.cpp|v.erase(std::remove(v.begin(), v.end(), this), v.end());
pass|core/kvbase.cpp|if (vfs.Rename(from, to) != 0) return 0;
fail|core/kvb_entry.cpp|if (rename(from.c_str(), to.c_str()) != 0) return 0;
pass|core/kvb_entry.cpp|if (names.rename(from) != 0) return 0;
pass|module/resources.cpp|void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
TABLE
