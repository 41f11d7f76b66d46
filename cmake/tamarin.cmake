include(CheckCXXCompilerFlag)

# Flags for the hot numeric code (simulator kernels).
set(TAMARIN_SIM_FLAGS "")
if(TAMARIN_NATIVE)
  check_cxx_compiler_flag("-march=native" TAMARIN_HAS_MARCH_NATIVE)
  if(TAMARIN_HAS_MARCH_NATIVE)
    list(APPEND TAMARIN_SIM_FLAGS -march=native)
  endif()
endif()

# tamarin_python_module(<target> <module name> <package dir> SOURCES ... [LIBS ...])
#   Builds one extension module.  <package dir> is the folder inside the installed tree,
#   e.g. "tamarin_alg/Grover"; the file is named <module name><python extension suffix>.
function(tamarin_python_module target module_name package_dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${module_name}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_LIBS)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_link_options(${target} PRIVATE -s)
  endif()
  if(TAMARIN_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${package_dir}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()

# tamarin_alg_module(<module name> <package dir> SOURCES ...)
#   An algorithm module: links the shared extension-module runtime.
function(tamarin_alg_module module_name package_dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  tamarin_python_module(alg_${module_name} ${module_name} ${package_dir}
    SOURCES ${ARG_SOURCES}
    LIBS tamarin_runtime ${ARG_LIBS})
endfunction()
