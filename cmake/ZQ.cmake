# Project-wide helpers.

# Warnings that apply to our own code only. Warnings become errors only where asked for (the presets
# and CI set ZQ_WERROR): a plain build with another compiler version must not fail on a new warning.
option(ZQ_WERROR "Treat warnings in the project's own code as errors" OFF)
function(zq_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Libraries every test, benchmark and fuzz program links: the project's libraries that exist.
define_property(GLOBAL PROPERTY ZQ_PROJECT_LIBS
  BRIEF_DOCS "project libraries" FULL_DOCS "project libraries linked by tests and tools")
function(zq_register_lib target)
  set_property(GLOBAL APPEND PROPERTY ZQ_PROJECT_LIBS ${target})
endfunction()

# Adds a static library of the system's own code from every source under the given folders.
function(zq_add_code_library target)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC zq_platform)
  zq_warnings(${target})
  zq_register_lib(${target})
endfunction()
