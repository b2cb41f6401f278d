# Build helpers shared by every folder.

set(VELMORA_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/include)
# Headers the build generates from tables (velmora/message_numbers.h, ...).
set(VELMORA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set_property(GLOBAL PROPERTY VELMORA_ENGINE_OBJECTS "")
set_property(GLOBAL PROPERTY VELMORA_ENGINE_LINK "")

# velmora_subsystem(<name> [LINK libs...])
# Builds every .cpp/.c file of the calling folder into the OBJECT library
# vm_<name>, compiled with hidden visibility so that only routines marked
# KQ_EXPORT leave the shared libraries. Engine folders add their objects to
# libvelmora; LINK names the outside libraries those objects need.
function(velmora_subsystem name)
  cmake_parse_arguments(ARG "NOT_ENGINE" "" "LINK" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(vm_${name} OBJECT ${srcs})
  target_include_directories(vm_${name} PUBLIC ${VELMORA_INCLUDE_DIR} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(vm_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(vm_${name} PRIVATE VELMORA_BUILDING_LIBRARY=1)
  if(ARG_LINK)
    target_link_libraries(vm_${name} PUBLIC ${ARG_LINK})
  endif()
  if(NOT ARG_NOT_ENGINE)
    set_property(GLOBAL APPEND PROPERTY VELMORA_ENGINE_OBJECTS $<TARGET_OBJECTS:vm_${name}>)
    set_property(GLOBAL APPEND PROPERTY VELMORA_ENGINE_LINK ${ARG_LINK})
    # A folder's layer_hooks.cpp installs the layer's hooks
    # (include/velmora/layer_hooks.h) from a static object; nothing calls
    # into it, so every program that links the static archive is made to
    # keep it by its anchor symbol.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/layer_hooks.cpp)
      set_property(GLOBAL APPEND PROPERTY VELMORA_LAYER_HOOK_ANCHORS velmora_layer_hooks_${name})
    endif()
  endif()
endfunction()

# Gathers the engine folders' objects into velmora_static (for tests and
# host programs built in this tree) and libvelmora.so.
function(velmora_engine_libraries)
  get_property(objs GLOBAL PROPERTY VELMORA_ENGINE_OBJECTS)
  get_property(links GLOBAL PROPERTY VELMORA_ENGINE_LINK)
  if(NOT objs)
    return()
  endif()
  add_library(velmora_static STATIC ${objs})
  target_include_directories(velmora_static PUBLIC ${VELMORA_INCLUDE_DIR})
  get_property(anchors GLOBAL PROPERTY VELMORA_LAYER_HOOK_ANCHORS)
  foreach(anchor IN LISTS anchors)
    target_link_options(velmora_static INTERFACE "LINKER:--undefined=${anchor}")
  endforeach()
  # The same anchors, one a line, in the build folder for the projects that
  # link the static archive from outside this tree (fuzz/); written only
  # when they change.
  list(JOIN anchors "\n" anchor_lines)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layer_hook_anchors.txt CONTENT "${anchor_lines}\n" @ONLY)
  target_link_libraries(velmora_static PUBLIC ${links} Threads::Threads ${CMAKE_DL_LIBS})
  # The engine calls kqutil (which carries the Linux layer of os/): the
  # static archive links its static form, the shared library the shared one.
  if(TARGET kqutil_static)
    target_link_libraries(velmora_static PUBLIC kqutil_static)
  endif()
  # The BASIC RPC statements call the RPC transport library.
  if(TARGET velrpc32_static)
    target_link_libraries(velmora_static PUBLIC velrpc32_static)
  endif()

  add_library(velmora SHARED ${objs})
  target_include_directories(velmora PUBLIC ${VELMORA_INCLUDE_DIR})
  target_link_libraries(velmora PRIVATE ${links} Threads::Threads ${CMAKE_DL_LIBS})
  if(TARGET kqutil)
    target_link_libraries(velmora PUBLIC kqutil)
  endif()
  if(TARGET velrpc32)
    target_link_libraries(velmora PUBLIC velrpc32)
  endif()
  target_link_options(velmora PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/velmora.map -Wl,--no-undefined)
  set_target_properties(velmora PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/velmora.map)
endfunction()

# velmora_test(<folder>): one GoogleTest program per folder of tests/.
function(velmora_test folder)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${folder} ${srcs})
  target_include_directories(test_${folder} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  target_link_libraries(test_${folder} PRIVATE velmora_test_support GTest::gtest GTest::gtest_main)
  target_compile_options(test_${folder} PRIVATE ${VELMORA_TEST_COMPILE_OPTIONS})
  gtest_discover_tests(test_${folder} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velmora_generated_headers(): the headers made from tables at build time,
# each by a script of cmake/ run when its table or the script changes:
#   velmora/message_numbers.h  from include/velmora/message_numbers.txt
#   velmora/opcode_numbers.h   from the opcode table, runtime/opcode_table.cpp
# The target velmora_generated makes them; velmora_generated_first() makes
# every compiled target of the tree wait for it.
function(velmora_generated_headers)
  set(headers)
  foreach(pair IN ITEMS "message_numbers.h;include/velmora/message_numbers.txt;message_numbers.cmake"
                        "opcode_numbers.h;runtime/opcode_table.cpp;opcode_numbers.cmake")
    list(GET pair 0 header)
    list(GET pair 1 table)
    list(GET pair 2 script)
    set(out ${VELMORA_GENERATED_DIR}/velmora/${header})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_GENERATED_DIR}/velmora
      COMMAND ${CMAKE_COMMAND} -DTABLE=${CMAKE_SOURCE_DIR}/${table} -DHEADER=${out} -P
              ${CMAKE_SOURCE_DIR}/cmake/${script}
      DEPENDS ${CMAKE_SOURCE_DIR}/${table} ${CMAKE_SOURCE_DIR}/cmake/${script}
      COMMENT "Generating velmora/${header}"
      VERBATIM)
    list(APPEND headers ${out})
  endforeach()
  add_custom_target(velmora_generated DEPENDS ${headers})
endfunction()

# velmora_generated_first([dir]): every library and program defined in dir
# and below it depends on velmora_generated, so that no source compiles
# before the headers it may include exist.
function(velmora_generated_first)
  set(dir ${CMAKE_SOURCE_DIR})
  if(ARGC GREATER 0)
    set(dir ${ARGV0})
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(OBJECT_LIBRARY|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      add_dependencies(${t} velmora_generated)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmora_generated_first(${sub})
  endforeach()
endfunction()
