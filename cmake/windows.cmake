# The Windows build's libraries, cross-built by tools/windows/deps.sh into one prefix outside the
# clone (make windows hands it in as ORVEX_WINDOWS_DEPS). Each gets the target name the modules
# link to on Linux, so the module list reads the same on both platforms. Everything is linked
# statically, the C and C++ runtimes included: orvex.exe needs no DLL beside the system's.
set(ORVEX_WINDOWS_DEPS "" CACHE PATH "prefix made by tools/windows/deps.sh (include/, lib/)")
if(NOT EXISTS "${ORVEX_WINDOWS_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR
    "ORVEX_WINDOWS_DEPS (\"${ORVEX_WINDOWS_DEPS}\") enthält die Windows-Bibliotheken nicht. "
    "Bitte mit `make windows` bauen, oder den Pfad setzen, den tools/windows/deps.sh ausgibt.")
endif()
set(deps_include ${ORVEX_WINDOWS_DEPS}/include)

# Windows 10 and later; no min/max macros (they break std::min and std::numeric_limits::max);
# windows.h without winsock.h, which would clash with Asio's winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
add_link_options(-static)

find_package(Threads REQUIRED)

# One static library of the prefix as an imported target; its headers count as system headers.
function(orvex_windows_lib TARGET FILE)
  cmake_parse_arguments(L "" "" "LIBS;DEFINES" ${ARGN})
  set(file ${ORVEX_WINDOWS_DEPS}/lib/${FILE})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} fehlt: ORVEX_WINDOWS_DEPS ist unvollständig (tools/windows/deps.sh neu laufen lassen)")
  endif()
  add_library(${TARGET} STATIC IMPORTED)
  set_target_properties(${TARGET} PROPERTIES
    IMPORTED_LOCATION ${file}
    INTERFACE_INCLUDE_DIRECTORIES ${deps_include}
    INTERFACE_LINK_LIBRARIES "${L_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

# Header-only pieces: Debian's Boost, nlohmann-json and {fmt}, linked into the prefix. Asio
# (in Boost::headers) needs Winsock and its extensions.
function(orvex_windows_headers TARGET)
  cmake_parse_arguments(L "" "" "LIBS;DEFINES" ${ARGN})
  add_library(${TARGET} INTERFACE IMPORTED)
  set_target_properties(${TARGET} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${deps_include}
    INTERFACE_LINK_LIBRARIES "${L_LIBS}"
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}")
endfunction()

orvex_windows_headers(Boost::headers LIBS ws2_32 mswsock)
orvex_windows_headers(nlohmann_json::nlohmann_json)
orvex_windows_headers(fmt::fmt DEFINES FMT_HEADER_ONLY)
orvex_windows_lib(Boost::url libboost_url.a LIBS Boost::headers)
orvex_windows_lib(SQLite::SQLite3 libsqlite3.a)
orvex_windows_lib(OpenSSL::Crypto libcrypto.a LIBS ws2_32 gdi32 crypt32 advapi32 user32)
orvex_windows_lib(OpenSSL::SSL libssl.a LIBS OpenSSL::Crypto)
# Schannel: TLS and certificates from Windows itself (crypt32; curl loads secur32.dll itself).
orvex_windows_lib(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
                  LIBS ws2_32 crypt32 bcrypt advapi32 winmm)
orvex_windows_lib(PkgConfig::CTEMPLATE libctemplate.a LIBS Threads::Threads shlwapi)
