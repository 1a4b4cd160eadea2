# FLTK 1.4.5 from third_party/fltk, built once per build tree at configure time and used from
# its own build folder through the package file it writes there (target fltk::fltk). It is a
# separate build so that the project's warning, standard and sanitizer flags do not reach it.
set(FLTK_SRC ${CMAKE_SOURCE_DIR}/third_party/fltk)
set(FLTK_WORK ${CMAKE_BINARY_DIR}/third_party/fltk-build)
set(fltk_args
  -DCMAKE_BUILD_TYPE=Release
  -DFLTK_BUILD_SHARED_LIBS=OFF -DFLTK_BUILD_FLUID=OFF -DFLTK_BUILD_FLTK_OPTIONS=OFF
  -DFLTK_BUILD_TEST=OFF -DFLTK_BUILD_GL=OFF -DFLTK_BUILD_HTML_DOCS=OFF -DFLTK_BUILD_PDF_DOCS=OFF
  -DFLTK_USE_SYSTEM_ZLIB=OFF -DFLTK_USE_SYSTEM_LIBPNG=OFF -DFLTK_USE_SYSTEM_LIBJPEG=OFF)
if(WIN32)
  # A tree configured with a relative toolchain path keeps it relative; FLTK's own tree is elsewhere.
  get_filename_component(fltk_toolchain ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  list(APPEND fltk_args -DCMAKE_TOOLCHAIN_FILE=${fltk_toolchain})
else()
  list(APPEND fltk_args -DFLTK_BACKEND_WAYLAND=OFF -DFLTK_BACKEND_X11=ON -DFLTK_USE_PANGO=OFF
       -DFLTK_GRAPHICS_CAIRO=OFF)
endif()
set(fltk_pass CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_MAKE_PROGRAM)
if(NOT WIN32)
  list(APPEND fltk_pass CMAKE_C_COMPILER CMAKE_CXX_COMPILER)  # the toolchain file names them on Windows
endif()
foreach(v ${fltk_pass})
  if(${v})
    list(APPEND fltk_args -D${v}=${${v}})
  endif()
endforeach()
# Rebuilt only when the sources' version or these options change.
file(READ ${FLTK_SRC}/VENDORED.txt fltk_version_line)
string(SHA256 fltk_key "${fltk_version_line}${fltk_args}")
set(fltk_stamp ${FLTK_WORK}/.built-${fltk_key})
if(NOT EXISTS ${fltk_stamp})
  message(STATUS "Building FLTK from third_party/fltk in ${FLTK_WORK}")
  file(REMOVE_RECURSE ${FLTK_WORK})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/third_party)
  set(fltk_jobs $ENV{JOBS})
  if(NOT fltk_jobs)
    cmake_host_system_information(RESULT fltk_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${FLTK_SRC} -B ${FLTK_WORK} -G ${CMAKE_GENERATOR} ${fltk_args}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/third_party/fltk-configure.log
                  ERROR_FILE ${CMAKE_BINARY_DIR}/third_party/fltk-configure.log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "FLTK configure failed; see ${CMAKE_BINARY_DIR}/third_party/fltk-configure.log")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${FLTK_WORK} -j ${fltk_jobs}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/third_party/fltk-build.log
                  ERROR_FILE ${CMAKE_BINARY_DIR}/third_party/fltk-build.log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "FLTK build failed; see ${CMAKE_BINARY_DIR}/third_party/fltk-build.log")
  endif()
  file(TOUCH ${fltk_stamp})
endif()
find_package(FLTK 1.4.5 EXACT CONFIG REQUIRED PATHS ${FLTK_WORK} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
