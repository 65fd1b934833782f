# The macOS build's third-party libraries: the static archives of the
# dependency build (deps/build.sh) at VORN_DEPS_PREFIX, under the imported
# target names the rest of the build links. Nothing here reads a package
# file, so no library of another prefix can slip into what ships.
#
# In the cross build (VORN_CROSS_HOST_HEADERS on) the test and benchmark
# libraries are headers only, taken from the host's Debian packages: their
# sources compile against the macOS headers, but nothing links them.
set(p ${VORN_DEPS_PREFIX})
if(NOT EXISTS ${p}/.complete)
  message(FATAL_ERROR "VORN_DEPS_PREFIX ${p} is not a finished dependency build")
endif()
find_package(Threads REQUIRED)

function(vorn_dep_target name)
  add_library(${name} INTERFACE IMPORTED)
  list(TRANSFORM ARGN PREPEND ${p}/lib/ OUTPUT_VARIABLE archives)
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${p}/include
    INTERFACE_LINK_LIBRARIES "${archives};Threads::Threads")
endfunction()
vorn_dep_target(PkgConfig::RE2 libre2.a)
vorn_dep_target(PkgConfig::ICU libicuuc.a libicudata.a)
vorn_dep_target(protobuf::libprotobuf-lite libprotobuf-lite.a)
vorn_dep_target(OpenSSL::Crypto libcrypto.a)
vorn_dep_target(OpenSSL::SSL libssl.a libcrypto.a)

# protoc must be the runtime's own version: generated code is tied to it.
find_program(VORN_PROTOC protoc HINTS ${p}/bin NO_CMAKE_FIND_ROOT_PATH REQUIRED)
execute_process(COMMAND ${VORN_PROTOC} --version OUTPUT_VARIABLE protoc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(STRINGS ${p}/versions runtime_version REGEX "^protobuf ")
string(REPLACE "protobuf " "libprotoc " runtime_version "${runtime_version}")
if(NOT protoc_version STREQUAL runtime_version)
  message(FATAL_ERROR "${VORN_PROTOC} is ${protoc_version}; the runtime needs ${runtime_version}")
endif()
add_executable(protobuf::protoc IMPORTED)
set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${VORN_PROTOC})

if(NOT VORN_CROSS_HOST_HEADERS)
  find_package(Boost 1.81 REQUIRED)
  if(VORN_TESTS)
    find_package(GTest REQUIRED)
  endif()
  return()
endif()

# Host headers staged one directory each, so that none of the host's other
# headers is reachable from a macOS compile.
set(stage ${PROJECT_BINARY_DIR}/host-headers)
function(vorn_host_headers name dir)
  file(MAKE_DIRECTORY ${stage}/${name})
  file(CREATE_LINK ${dir} ${stage}/${name}/${name} SYMBOLIC)
  foreach(t ${ARGN})
    add_library(${t} INTERFACE IMPORTED)
    set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${stage}/${name})
  endforeach()
endfunction()
vorn_host_headers(boost /usr/include/boost Boost::headers)
vorn_host_headers(gtest /usr/src/googletest/googletest/include/gtest GTest::gtest GTest::gtest_main)
vorn_host_headers(gmock /usr/src/googletest/googlemock/include/gmock GTest::gmock)
set_target_properties(GTest::gmock PROPERTIES INTERFACE_LINK_LIBRARIES GTest::gtest)
# bench/ asks for the package by name.
vorn_host_headers(benchmark /usr/include/benchmark benchmark::benchmark)
file(WRITE ${stage}/benchmarkConfig.cmake "")
set(benchmark_DIR ${stage})
