# Debian's hardening flags for every build that has no sanitizer: what dpkg-buildflags gives
# with hardening=+all (stack protector, fortified C library calls, format checks, read-only
# relocations bound at start), read when configuring. CMake takes no CPPFLAGS, so the
# preprocessor's flags are compile options here like the compiler's; the optimisation and
# debug flags stay the build type's. On a machine without dpkg, the same flags as Debian 12
# gives them.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
function(wx_build_flags var kind fallback)
  set(flags "${fallback}")
  if(DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(flags "${fallback}")
    endif()
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O.*)$")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

wx_build_flags(wx_cppflags CPPFLAGS "-Wdate-time -D_FORTIFY_SOURCE=2")
wx_build_flags(wx_cxxflags CXXFLAGS "-fstack-protector-strong -Wformat -Werror=format-security")
wx_build_flags(wx_ldflags LDFLAGS "-Wl,-z,relro -Wl,-z,now")
# The C library's fortified calls need the optimiser: a Debug build (-O0) goes without them
# rather than warn at every file.
foreach(flag ${wx_cppflags})
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${wx_cxxflags})
add_link_options(${wx_ldflags})
# Two flags that Debian 12's dpkg-buildflags does not give yet (later ones do, on amd64),
# where the compiler has them for the target: probes of every large stack allocation, and
# control-flow protection (Intel CET: indirect branch tracking, the shadow stack). The second
# marks this code only: Debian 12's C start files carry no CET property, so the linker leaves
# it off every program linked with them (the package test checks with --nocfprotection).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fstack-clash-protection WX_HAS_STACK_CLASH_PROTECTION)
if(WX_HAS_STACK_CLASH_PROTECTION)
  add_compile_options(-fstack-clash-protection)
endif()
check_cxx_compiler_flag(-fcf-protection WX_HAS_CF_PROTECTION)
if(WX_HAS_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()
