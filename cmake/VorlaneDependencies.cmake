# Every library comes from Debian packages installed by scripts/install-deps.

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
if(VORLANE_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(benchmark QUIET)

# Asio is used with C++20 coroutines and without the deprecated interfaces.
# Coroutine frames come from posix_memalign rather than std::aligned_alloc: with
# the latter g++ 12 reports every awaitable frame as a mismatched new/delete
# (-Wmismatched-new-delete, a false positive). It must be the same in every
# translation unit, so it is set here for all Asio users.
add_library(vorlane_asio INTERFACE)
target_link_libraries(vorlane_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vorlane_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
add_library(vorlane::asio ALIAS vorlane_asio)
