# Built-in TLS roots: the build host's Mozilla CA bundle compiled in as PEM text, so the
# program never consults the system's certificate store at run time.
set(TOVMIRA_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "Mozilla CA bundle compiled in as the TLS roots")
if(NOT EXISTS ${TOVMIRA_CA_BUNDLE})
  message(FATAL_ERROR "CA bundle ${TOVMIRA_CA_BUNDLE} not found (install ca-certificates)")
endif()
set(ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/builtin_roots.cpp)
add_custom_command(
  OUTPUT ${ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${TOVMIRA_CA_BUNDLE} -DOUT=${ROOTS_CPP}
          -DSYMBOL=BUILTIN_ROOTS_PEM -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${TOVMIRA_CA_BUNDLE} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the built-in TLS roots")
target_sources(tovmira_core PRIVATE ${ROOTS_CPP})
