#!/usr/bin/env bash
# Cross-builds the libraries of the Windows program that Debian has no mingw package for
# (SQLite, OpenSSL, curl, ctemplate, Boost.URL's compiled part) into one prefix with include/ and
# lib/, beside links to Debian's header-only Boost, nlohmann-json and {fmt}.
#
# The prefix lives outside the clone, in ${XDG_CACHE_HOME:-~/.cache}/orvex/windows-deps/<key>,
# where <key> is a digest over deps/windows/sources.txt, this script, the toolchain file, the
# patches and the versions of the compiler and header packages: a second clone on the same
# machine finds it built. A build goes into <key>.part.<pid> and is renamed when complete, so a
# killed build never leaves a prefix that looks finished. Downloads are kept by their SHA-256
# and checked against sources.txt before every use.
#
# Output: progress on stderr; the prefix's path as the only (last) line on stdout.
# JOBS sets the parallel jobs (default: the CPUs this process may run on).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
pins=$root/deps/windows/sources.txt
patches=$root/deps/windows/patches
toolchain=$root/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
jobs=${JOBS:-$(nproc)}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/orvex/windows-deps

# Debian packages whose files end up in (or are linked from) the prefix.
header_pkgs=(libboost1.81-dev libboost-url1.81-dev libfmt-dev nlohmann-json3-dev)
tool_pkgs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

for tool in "$cc" "$cxx" cmake ninja make perl python3 autoreconf libtoolize npm sha256sum; do
  command -v "$tool" >/dev/null || die "$tool fehlt (Pakete aus deps/apt.txt und deps/apt-test.txt installieren: make deps)"
done

# ---- cache key -------------------------------------------------------------------------------
key=$(
  cd "$root"
  {
    sha256sum deps/windows/sources.txt tools/windows/deps.sh cmake/mingw-w64.cmake
    if [[ -d deps/windows/patches ]]; then
      find deps/windows/patches -type f -name '*.patch' | LC_ALL=C sort | xargs -r sha256sum
    fi
    dpkg-query -W -f '${Package} ${Version}\n' "${header_pkgs[@]}" "${tool_pkgs[@]}"
  } | sha256sum | cut -c1-16
)
prefix=$cache/$key
if [[ -d $prefix ]]; then
  say "fertig gebaut: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache/downloads"
# A build whose process is gone (killed, machine rebooted) leaves its .part folder behind.
for part in "$cache"/*.part.*; do
  [[ -d $part ]] || continue
  kill -0 "${part##*.}" 2>/dev/null || rm -rf "$part"
done
part=$cache/$key.part.$$
stage=$part/prefix
work=$part/work
trap 'rm -rf "$part"' EXIT
mkdir -p "$stage/include" "$stage/lib" "$work"

# ---- fetching --------------------------------------------------------------------------------
sha_ok() { [[ $(sha256sum "$1" | cut -d' ' -f1) == "$2" ]]; }

# apt with a sources list of our own (deb-src for the Debian archives the machine's apt already
# uses, read from apt itself) and private index and cache folders: the machine's apt
# configuration and state stay untouched, and no archive address is written down here.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o Debug::NoLocking=1)
# As root, apt hands downloads to its own _apt user, which may not write into root's cache.
[[ $(id -u) == 0 ]] && apt_opts+=(-o APT::Sandbox::User=root)
apt_updated=
apt_update() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
      'Created-By: Packages' 'Origin: Debian' | LC_ALL=C sort -u |
    sed -n 's/^\(.\+\) \(.\+\) \(.\+\)$/deb-src \1 \2 \3/p' > "$apt_dir/sources.list"
  [[ -s $apt_dir/sources.list ]] || die "apt kennt kein Debian-Archiv, aus dem Quellpakete kämen"
  say "apt: Quellpaket-Verzeichnis laden"
  apt-get "${apt_opts[@]}" -qq update >&2 || say "apt-get update meldete Fehler; versuche es mit dem Geladenen"
  apt_updated=1
}

# The Debian source version of PACKAGE whose file list holds FILE with SHA256.
apt_version_with() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk -v sha="$3" -v file="$2" '
    /^Version:/ { version = $2 }
    /^Checksums-Sha256:/ { inside = 1; next }
    /^[^ ]/ { inside = 0 }
    inside && $1 == sha && $3 == file { print version; exit }'
}

# Fetches FILE of Debian source package PACKAGE into DIR, and only that file (the rest of a
# source package is not needed, and not every archive serves all of it). Index lists kept from an
# earlier run are tried first; when they no longer lead to the file, they are loaded afresh once.
fetch_debian() {
  local package=$1 file=$2 sha=$3 dir=$4 version uri
  compgen -G "$apt_dir/lists/*Sources*" >/dev/null || apt_update
  while :; do
    version=$(apt_version_with "$package" "$file" "$sha")
    if [[ -n $version ]]; then
      uri=$(apt-get "${apt_opts[@]}" -qq source --print-uris "$package=$version" |
            awk -v file="$file" '$2 == file { gsub("\047", "", $1); print $1; exit }')
      [[ -n $uri ]] && /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$uri" "$dir/$file" "SHA256:$sha" >&2 &&
        return
    fi
    [[ -z $apt_updated ]] || break
    apt_update
  done
  die "$file ($sha) wird von keinem Debian-Quellpaket $package angeboten; deps/windows/sources.txt aktualisieren"
}

# Sets fetched to the path of FILE in the download cache, fetching it first when it is not
# there.
fetch() {
  local name=$1 via=$2 package=$3 file=$4 sha=$5
  local kept=$cache/downloads/$sha/$file tmp
  fetched=$kept
  if [[ -f $kept ]] && sha_ok "$kept" "$sha"; then
    return
  fi
  say "$name: $file laden"
  tmp=$(mktemp -d "$work/download.XXXXXX")
  case $via in
    npm)    (cd "$tmp" && npm pack --silent "$package" >/dev/null) ;;
    debian) fetch_debian "$package" "$file" "$sha" "$tmp" ;;
    *)      die "$name: unbekannte Quelle $via" ;;
  esac
  [[ -f $tmp/$file ]] || die "$name: $file kam nicht an"
  sha_ok "$tmp/$file" "$sha" || die "$name: SHA-256 von $file stimmt nicht mit deps/windows/sources.txt überein"
  mkdir -p "$cache/downloads/$sha"
  mv "$tmp/$file" "$kept"
  rm -rf "$tmp"
}

declare -A src version
while read -r -u 3 name ver via package file sha; do
  [[ -z $name || $name == \#* ]] && continue
  fetch "$name" "$via" "$package" "$file" "$sha"
  sha_ok "$fetched" "$sha" || die "$name: SHA-256 von $fetched stimmt nicht"
  src[$name]=$fetched
  version[$name]=$ver
done 3< "$pins"
for name in sqlite openssl openssl-debian curl curl-debian ctemplate; do
  [[ -n ${src[$name]:-} ]] || die "deps/windows/sources.txt nennt $name nicht"
done

# ---- building --------------------------------------------------------------------------------
# Runs a build step with its output in work/NAME.log; on failure shows the log's end. The step
# runs as a job of its own and is waited for: inside an if or || a failing command would not
# stop it (errexit is off there), and a broken step could end in a command that succeeds.
step() {
  local name=$1; shift
  local log=$work/$name.log start=$SECONDS rc=0
  say "$name bauen"
  ( "$@" ) >"$log" 2>&1 &
  wait $! || rc=$?
  if ((rc != 0)); then
    tail -n 40 "$log" >&2
    cp "$log" "$cache/$name-failed.log"
    die "$name: Bau fehlgeschlagen (Protokoll: $cache/$name-failed.log)"
  fi
  say "$name: $((SECONDS - start)) s"
}

# Debian's patches of the unpacked debian/ folder in their series order, less those named.
apply_debian_patches() {
  local skip=" $* " p
  while read -r p _; do
    [[ -z $p || $p == \#* || $skip == *" $p "* ]] && continue
    patch -p1 --forward < "debian/patches/$p"
  done < debian/patches/series
}

apply_patches() {  # NAME: the patches for NAME, in name order, inside the current folder
  local p
  for p in "$patches/$1"-*.patch; do
    [[ -f $p ]] && patch -p1 --forward < "$p"
  done
  return 0
}

# SQLite, from the amalgamation. The options match what the program gets from Debian's build on
# Linux where it can notice: secure delete, 250000 bound parameters, URI file names, the math
# functions; serialized threading mode (each connection is used by one thread at a time, the
# program opens them with SQLITE_OPEN_NOMUTEX). Loading extensions is left out: the program
# never does, and a DLL search is not something a database file should be able to start.
# File names are UTF-8; SQLite's Win32 layer converts them to UTF-16 itself.
build_sqlite() {
  cd "$work"
  tar -xzf "${src[sqlite]}" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  cd package/deps/sqlite3
  grep -q "^#define SQLITE_VERSION *\"${version[sqlite]}\"" sqlite3.h
  "$cc" -O2 -c sqlite3.c -o sqlite3.o \
    -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -DSQLITE_USE_URI=1 -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_OMIT_LOAD_EXTENSION
  $triple-ar rcs "$stage/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h "$stage/include/"
}

# OpenSSL with its own mingw64 target: static libcrypto and libssl only, with Debian's patches
# as on Linux (the security fixes since the upstream release; the rest touch only Debian's own
# targets, manual pages and configuration file). The configuration folder is OpenSSL's own
# choice for Windows, a folder only administrators write: a Linux path here would become
# C:\home\… or C:\root\…, which any Windows user may create.
build_openssl() {
  cd "$work"
  tar -xzf "${src[openssl]}"
  cd "openssl-${version[openssl]}"
  tar -xJf "${src[openssl-debian]}"
  apply_debian_patches
  apply_patches openssl
  ./Configure mingw64 --cross-compile-prefix=$triple- CC=gcc-posix CXX=g++-posix \
    no-shared no-tests no-engine no-dso \
    "--prefix=C:/Program Files/OpenSSL" "--openssldir=C:/Program Files/Common Files/SSL"
  make -j"$jobs" build_libs
  cp -R include/openssl "$stage/include/"
  cp libcrypto.a libssl.a "$stage/lib/"
}

# curl through its own CMake build with Schannel: Windows' TLS and certificate store, so no CA
# file ships with the program. HTTP and HTTPS only, none of the optional libraries. First
# Debian's patches, as the Linux build's libcurl has them (the security fixes since 7.88.1 among
# them), less the two that turn Debian's tree into its GnuTLS and NSS variants.
build_curl() {
  cd "$work"
  tar -xzf "${src[curl]}"
  cd "curl-${version[curl]}"
  tar -xJf "${src[curl-debian]}"
  apply_debian_patches 90_gnutls.patch 99_nss.patch
  apply_patches curl
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF
  cmake --build build -j "$jobs"
  cmake --install build
}

# ctemplate through its own autotools build, which has a MinGW branch (its port layer in
# src/windows/ with the configure-made config.h). Only the threaded library is built.
# Today's mingw-w64 declares InterlockedExchange with a volatile argument, so configure keeps
# ctemplate's once-flag type volatile; a const volatile at namespace scope has external linkage,
# and every file then defines GOOGLE_ONCE_INIT again (the link fails). The plain LONG that
# configure's answer "yes" selects converts to the volatile pointer implicitly.
build_ctemplate() {
  cd "$work"
  tar -xzf "${src[ctemplate]}"
  cd "ctemplate-ctemplate-${version[ctemplate]}"
  apply_patches ctemplate
  autoreconf --force --install
  ./configure --host=$triple CC="$cc" CXX="$cxx" CXXFLAGS=-O2 \
    ac_cv_interlocked_exchange_nonvolatile=yes \
    --disable-shared --enable-static --prefix="$stage"
  make src/htmlparser/htmlparser_fsm.h src/htmlparser/jsparser_fsm.h
  make -j"$jobs" libctemplate.la
  make install-libLTLIBRARIES lib_LTLIBRARIES=libctemplate.la install-nodist_ctemplateincludeHEADERS
}

# Boost's header-only parts, nlohmann-json and {fmt} (used header-only on Windows) are Debian's
# own headers, linked; Boost.URL's compiled part is built once here from its src.hpp.
build_headers() {
  ln -s /usr/include/boost /usr/include/nlohmann /usr/include/fmt "$stage/include/"
  cd "$work"
  echo '#include <boost/url/src.hpp>' > boost_url.cpp
  "$cxx" -std=c++23 -O2 -D_WIN32_WINNT=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN \
    -isystem "$stage/include" -c boost_url.cpp -o boost_url.o
  $triple-ar rcs "$stage/lib/libboost_url.a" boost_url.o
}

# The builds are independent and run side by side: on few cores the single-threaded parts
# (SQLite's one large file, the configure checks of curl and ctemplate) fill the gaps of
# OpenSSL's parallel make.
total=$SECONDS
pids=()
for name in openssl sqlite curl ctemplate headers; do
  step "$name" "build_$name" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
((failed == 0)) || die "nicht alle Bibliotheken gebaut"

# Only include/ and lib/*.a belong to the prefix; the rest (pkg-config and CMake files, libtool
# archives, curl-config) would name the temporary folder.
rm -rf "$stage/bin" "$stage/share" "$stage/lib/pkgconfig" "$stage/lib/cmake"
rm -f "$stage"/lib/*.la
for lib in sqlite3 crypto ssl curl ctemplate boost_url; do
  [[ -f $stage/lib/lib$lib.a ]] || die "lib$lib.a fehlt im Ergebnis"
done

if ! mv -T "$stage" "$prefix" 2>/dev/null; then
  [[ -d $prefix ]] || die "$prefix konnte nicht angelegt werden"
  say "ein anderer Lauf war schneller; sein Ergebnis gilt"
fi
say "alles gebaut in $((SECONDS - total)) s: $prefix"
echo "$prefix"
