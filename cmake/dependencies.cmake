# Everything comes from Debian's packages (scripts/setup.sh).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url json)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(EXPAT REQUIRED)
# Request checksums: ISA-L's CRC32 and CRC32C, crcutil's generic CRC for CRC64NVME.
find_library(ISAL_LIBRARY isal REQUIRED)
find_path(ISAL_INCLUDE_DIR isa-l/crc.h REQUIRED)
find_path(CRCUTIL_INCLUDE_DIR crcutil/generic_crc.h REQUIRED)
find_library(CRCUTIL_LIBRARY crcutil REQUIRED)
# Readiness and watchdog messages to systemd.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
if(TARVEL_IO_URING)
  pkg_check_modules(LIBURING REQUIRED IMPORTED_TARGET liburing)
endif()
if(TARVEL_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
# Metrics: prometheus-cpp's core (registry, metric types, text format); not its web server.
find_package(prometheus-cpp CONFIG REQUIRED)
# The manual page is help2man's reading of the usage text; installed where Debian wants it.
find_program(HELP2MAN help2man REQUIRED)
include(GNUInstallDirs)
