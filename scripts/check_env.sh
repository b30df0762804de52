#!/usr/bin/env bash
# The library reaches the world through two doors only:
# - its process environment through platform/env/settings.cpp (no getenv elsewhere);
# - the file system through the file interface, platform/fs/ (no open, stat, rename,
#   std::filesystem, ... elsewhere). Loading code (dlopen) is the loader's business and
#   is not counted; the path it loads is examined through the file interface first.
# Fails with the offending lines. Comments do not count.
# Usage: scripts/check_env.sh [SOURCE_ROOT]  (default: this repository)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

layers=(platform outside module streams core recorder automation include)
env_file=platform/env/settings.cpp

fs_calls='std::filesystem|#include <(filesystem|fstream|fcntl\.h|dirent\.h|sys/stat\.h|sys/statvfs\.h|sys/mman\.h)>'
fs_calls+='|\b(i|o)?fstream\b|\b(fopen|freopen|fdopen|tmpfile|mkstemp|mkdtemp|opendir|readdir|realpath|getcwd|chdir)\s*\('
fs_calls+='|(::|\bstd::)?\b(open|openat|creat|stat|lstat|fstat|statvfs|fstatvfs|access|faccessat|unlink|rmdir|mkdir|chmod|chown|truncate|ftruncate|fsync|fdatasync|pread|pwrite|mmap|symlink|readlink|utimensat)\s*\('
fs_calls+='|(::|\bstd::|[^.>\w])rename\s*\(|(::|\bstd::)remove\s*\((?:[^(),]|\([^()]*\))*\)'
env_calls='\b(secure_)?getenv\b|\benviron\b'

# Prints file:line: text for lines of the given files that match the pattern once
# comments are taken out.
scan() {
  local pattern=$1
  shift
  (($# > 0)) || return 0
  perl -ne '
    BEGIN { $p = shift @ARGV }
    if ($in) { if (s{^.*?\*/}{}) { $in = 0 } else { next } }
    s{/\*.*?\*/}{}g;
    if (s{/\*.*$}{}) { $in = 1 }
    s{//.*$}{};
    print "$ARGV:$.: $_" if /$p/;
    close ARGV if eof;
  ' "$pattern" "$@"
}

mapfile -t sources < <(find "${layers[@]}" -type f 2>/dev/null \( -name '*.cpp' -o -name '*.h' \) | sort)
failed=0

mapfile -t outside_env < <(printf '%s\n' "${sources[@]}" | grep -vx "$env_file")
if hits=$(scan "$env_calls" "${outside_env[@]}") && [[ -n $hits ]]; then
  echo "process environment read outside $env_file:"
  echo "$hits"
  failed=1
fi

mapfile -t outside_fs < <(printf '%s\n' "${sources[@]}" | grep -v '^platform/fs/')
if hits=$(scan "$fs_calls" "${outside_fs[@]}") && [[ -n $hits ]]; then
  echo "file-system calls outside the file interface (platform/fs/):"
  echo "$hits"
  failed=1
fi

if ((failed)); then exit 1; fi
echo "environment and file interface: ${#sources[@]} library sources checked, no stray access"
