# DuckDB comes from the npm registry (scripts/bootstrap unpacks it into third_party/duckdb):
# lib/libduckdb.so and include/duckdb.h.
set(CORV_DUCKDB_DIR ${PROJECT_SOURCE_DIR}/third_party/duckdb)
if(NOT EXISTS ${CORV_DUCKDB_DIR}/lib/libduckdb.so OR NOT EXISTS ${CORV_DUCKDB_DIR}/include/duckdb.h)
  message(FATAL_ERROR "DuckDB is missing from ${CORV_DUCKDB_DIR}; run scripts/bootstrap")
endif()
add_library(DuckDB::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(DuckDB::duckdb PROPERTIES
  IMPORTED_LOCATION ${CORV_DUCKDB_DIR}/lib/libduckdb.so
  IMPORTED_NO_SONAME TRUE)
target_include_directories(DuckDB::duckdb SYSTEM INTERFACE ${CORV_DUCKDB_DIR}/include)
# Executables find the library next to the build's own libraries. configure_file makes the copy a
# configure dependency, so a DuckDB that bootstrap replaces is copied again on the next build.
configure_file(${CORV_DUCKDB_DIR}/lib/libduckdb.so ${CMAKE_BINARY_DIR}/lib/libduckdb.so COPYONLY)
set(CMAKE_BUILD_RPATH ${CMAKE_BINARY_DIR}/lib)
