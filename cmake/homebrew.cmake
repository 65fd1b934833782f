# macOS: every dependency comes from Homebrew's x86-64 prefix. ICU and
# OpenSSL are keg-only, so their own prefixes are searched as well; RE2 and
# protobuf bring Abseil through their package files.
set(VORN_HOMEBREW_PREFIX /usr/local CACHE PATH
    "prefix of the x86-64 Homebrew whose formulas the build uses")
set(brew ${VORN_HOMEBREW_PREFIX})
# icu4c is a versioned formula (icu4c@77) that its alias also links.
set(icu ${brew}/opt/icu4c)
if(NOT EXISTS ${icu})
  file(GLOB icu_kegs ${brew}/opt/icu4c@*)
  if(icu_kegs)
    list(SORT icu_kegs COMPARE NATURAL ORDER DESCENDING)
    list(GET icu_kegs 0 icu)
  endif()
endif()
list(PREPEND CMAKE_PREFIX_PATH ${icu} ${brew}/opt/openssl@3 ${brew})
set(OPENSSL_ROOT_DIR ${brew}/opt/openssl@3)
set(ENV{PKG_CONFIG_PATH}
    "${icu}/lib/pkgconfig:${brew}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")

# vorn_link_formula_archives(TARGET...): where a formula ships a static
# archive beside its shared library, the imported targets link the archive
# (libre2.dylib -> libre2.a, libicuuc.77.1.dylib -> libicuuc.a). What ships as
# a shared library only (Abseil, for one) stays shared.
function(vorn_archive_of lib out)
  set(${out} "${lib}" PARENT_SCOPE)
  # Arguments expand before the test runs, so the match is read apart.
  if(lib MATCHES "^(.*/lib[^/.]+)(\\.[0-9.]+)?\\.dylib$")
    set(archive "${CMAKE_MATCH_1}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(vorn_link_formula_archives)
  foreach(target ${ARGN})
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
    if(libs)
      set(swapped "")
      foreach(lib ${libs})
        vorn_archive_of("${lib}" archive)
        list(APPEND swapped "${archive}")
      endforeach()
      set_target_properties(${target} PROPERTIES
        INTERFACE_LINK_LIBRARIES "${swapped}")
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE
                 IMPORTED_LOCATION_NOCONFIG)
      get_target_property(location ${target} ${prop})
      if(location)
        vorn_archive_of("${location}" archive)
        if(NOT archive STREQUAL location)
          set_target_properties(${target} PROPERTIES ${prop} "${archive}")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
