# External dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_library(XGBOOST_LIB NAMES xgboost REQUIRED)
find_path(XGBOOST_INCLUDE NAMES xgboost/c_api.h REQUIRED)
find_library(ESPEAK_NG_LIB NAMES espeak-ng REQUIRED)
find_path(ESPEAK_NG_INCLUDE NAMES espeak-ng/speak_lib.h REQUIRED)

# What every library of ours uses: Asio with coroutines, JSON, logging.
add_library(qb_deps INTERFACE)
target_compile_definitions(qb_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  SPDLOG_FMT_EXTERNAL)
if(QB_ASIO_SEPARATE)
  # Asio's and Beast's compiled parts are built once, in platform/base and platform/net (the test
  # and bot builds; gcc 12's false mismatched-new-delete warnings are off, see cmake/qb.cmake).
  target_compile_definitions(qb_deps INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
endif()
target_include_directories(qb_deps INTERFACE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(qb_deps INTERFACE
  Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads)

# Libraries that only some layers use; a layer names them with PACKAGES.
add_library(qb_pkg_xgboost INTERFACE)
target_include_directories(qb_pkg_xgboost INTERFACE ${XGBOOST_INCLUDE})
target_link_libraries(qb_pkg_xgboost INTERFACE ${XGBOOST_LIB})
add_library(qb_pkg_espeak INTERFACE)
target_include_directories(qb_pkg_espeak INTERFACE ${ESPEAK_NG_INCLUDE})
target_link_libraries(qb_pkg_espeak INTERFACE ${ESPEAK_NG_LIB})
set(QB_PKG_ssl OpenSSL::SSL OpenSSL::Crypto)
set(QB_PKG_icu ICU::uc ICU::i18n)
set(QB_PKG_yaml yaml-cpp)
set(QB_PKG_sqlite SQLite::SQLite3)
set(QB_PKG_zlib ZLIB::ZLIB)
set(QB_PKG_zip PkgConfig::LIBZIP)
set(QB_PKG_cairo PkgConfig::CAIRO)
set(QB_PKG_xgboost qb_pkg_xgboost)
set(QB_PKG_espeak qb_pkg_espeak)
