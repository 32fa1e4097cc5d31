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

# Libraries compile their files a few at a time in one unit: a file's compile is mostly the headers it
# shares with its neighbours (gtest aside, the same reason the test files are compiled in units).
# ZQ_UNITY_BATCH files go in a unit (0: each on its own, e.g. to find which file an error comes from).
# Files listed in ZQ_UNITY_EXCLUDED (paths below the source folder) compile on their own: a file-scope
# name of theirs (an anonymous-namespace helper, constant or class) is also one of another file's of
# the same library. A clash is not always an error: a helper of the same name with other parameters
# becomes an overload and a call may silently take the other file's, so a new file-scope helper whose
# name another file of the library already uses belongs here too (or gets a name of its own).
set(ZQ_UNITY_BATCH 8 CACHE STRING "Library files compiled together in one unit (0: each on its own)")
set(ZQ_UNITY_EXCLUDED
  extension/controllers/FileViewControllerPresets.cpp
  extension/panel/ZOVQuintaraViewBaseDrawing.cpp
  host/engine/InternalBusRenderer.cpp
  host/midi/MIDIConnectionNotifications.cpp
  kernel/Freeverb.cpp
  platform/coremidi/JackMIDIBackend.cpp
  platform/avfoundation/sampler/SampleCache.cpp
  platform/avfoundation/sampler/SamplerVoiceKernels.cpp
  platform/avfoundation/sampler/SoundFontReader.cpp
  platform/foundation/Bundle.cpp
  platform/foundation/RenderLog.cpp
  platform/webkit/WKNavigation.cpp
  platform/webkit/WKWebView.cpp
  shared/arrangement/MIDIPattern.cpp
  shared/arrangement/MIDIPatternSequence.cpp
  shared/arrangement/MIDIPatternSequenceIO.cpp
  shared/midi/MIDISequenceTempo.cpp
  shared/realtime/MIDISequencer.cpp
  shared/sampler/AudioUnitSampler.cpp
  shared/ui/FileTree.cpp)
# zq_unity(<target>): compiles the target's files in units, but for the excluded ones.
function(zq_unity target)
  if(ZQ_UNITY_BATCH LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZQ_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A unit includes the files, so GCC would take a file's own classes with anonymous-namespace
    # members for types of a shared header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
    if(rel IN_LIST ZQ_UNITY_EXCLUDED)
      set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
  zq_unity(${target})
  zq_register_lib(${target})
endfunction()

# zq_open_at_use(<target> <pkg-config prefix> <library> <macro>): the target is compiled against the
# pkg-config module's headers but does not link <library>; it opens it at run time by the SONAME of the
# library the module names (defined as <macro>, a string).
function(zq_open_at_use target module library macro)
  target_include_directories(${target} SYSTEM PRIVATE
    $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:PkgConfig::${module},INTERFACE_COMPILE_OPTIONS>)
  set(file "")
  foreach(candidate IN LISTS ${module}_LINK_LIBRARIES)
    get_filename_component(name ${candidate} NAME)
    if(name STREQUAL "lib${library}.so")
      set(file ${candidate})
    endif()
  endforeach()
  if(NOT file)
    message(FATAL_ERROR "pkg-config module ${module} names no lib${library}.so: ${${module}_LINK_LIBRARIES}")
  endif()
  zq_soname(soname ${file})
  target_compile_definitions(${target} PRIVATE ${macro}="${soname}")
endfunction()

# zq_soname(<var> <library file>): the file's SONAME (the name the dynamic loader finds it by).
function(zq_soname var file)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  string(REGEX MATCH "SONAME[ \t]+([^ \t\r\n]+)" found "${dump}")
  if(failed OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no SONAME found in ${file} (${CMAKE_OBJDUMP} -p)")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
