include(CheckCXXCompilerFlag)

# Flags for the hot numeric code (simulator kernels).  The default build runs on any CPU of its
# architecture; TAMARIN_NATIVE tunes it for the building machine instead.
set(TAMARIN_SIM_FLAGS "")
if(TAMARIN_NATIVE)
  check_cxx_compiler_flag("-march=native" TAMARIN_HAS_MARCH_NATIVE)
  if(TAMARIN_HAS_MARCH_NATIVE)
    list(APPEND TAMARIN_SIM_FLAGS -march=native)
  endif()
endif()
# Every instruction set computes the same bits: no contraction of a * b + c into one rounding
# unless the source asks for it (std::fma), and complex products without the C99 inf/nan
# recovery path (the kernels never see inf or nan from valid gates, and the branch blocks
# vectorisation).
set(TAMARIN_SIM_FP_FLAGS -ffp-contract=off -fcx-limited-range)

# Kernels for wider instruction sets, chosen at load from what the CPU offers (x86-64).
set(TAMARIN_SIMD_KERNELS OFF)
if(NOT TAMARIN_NATIVE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(TAMARIN_SIMD_KERNELS ON)
  set(TAMARIN_avx2_FLAGS -mavx2 -mfma -mbmi -mbmi2 -mpopcnt -mlzcnt)
  set(TAMARIN_avx512_FLAGS ${TAMARIN_avx2_FLAGS} -mavx512f -mavx512dq -mavx512vl)
endif()

# Run path from a file in <package dir> to the folder of the simulator core: a folder inside
# the tamarin3 package that is not itself a package, so that tools walking the package's
# modules (pkgutil, pydoc) never try to import the libraries as extension modules.
function(tamarin_rpath_to_core out package_dir)
  cmake_path(RELATIVE_PATH TAMARIN_CORE_DIR BASE_DIRECTORY "/pkg/${package_dir}" OUTPUT_VARIABLE rel)
  if(rel STREQUAL "" OR rel STREQUAL ".")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/$" "" rel "${rel}")
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()
set(TAMARIN_CORE_DIR "/pkg/tamarin3/_engine")

# Places a shared library of ours in the installed package (and, in-place, in src/) and lets
# it find the core by a relative run path, wherever the package is installed.
function(tamarin_package_library target package_dir)
  tamarin_rpath_to_core(rpath "${package_dir}")
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "${rpath}"
    BUILD_WITH_INSTALL_RPATH ${TAMARIN_INPLACE})
  if(TAMARIN_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${package_dir}")
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()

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
  target_link_libraries(${target} PRIVATE tamarin_warnings ${ARG_LIBS})
  tamarin_package_library(${target} "${package_dir}")
endfunction()

# tamarin_alg_module(<path> [LIBS ...])
#   An algorithm module, built from cpp/alg/<path>.cpp: "Grover/Ashlar" is the extension module
#   tamarin_alg.Grover.Ashlar (target alg_Ashlar), "plugin" is tamarin_alg.plugin.  It links
#   the shared extension-module runtime.
function(tamarin_alg_module path)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  cmake_path(GET path FILENAME module_name)
  cmake_path(GET path PARENT_PATH package)
  set(package_dir tamarin_alg)
  if(NOT package STREQUAL "")
    set(package_dir "tamarin_alg/${package}")
  endif()
  tamarin_python_module(alg_${module_name} ${module_name} ${package_dir}
    SOURCES "${PROJECT_SOURCE_DIR}/cpp/alg/${path}.cpp"
    LIBS tamarin_runtime ${ARG_LIBS})
endfunction()

# pip builds each wheel in a fresh isolated environment, so pybind11's headers sit in a new
# temporary folder every time: compile lines naming that folder would rebuild every module on
# each install.  The headers are copied into the build folder instead (a file is rewritten only
# when its content changes), and the modules compile against the copy.
function(tamarin_stable_pybind11_headers)
  if(NOT TARGET pybind11::pybind11_headers OR NOT pybind11_INCLUDE_DIR)
    return()
  endif()
  set(stable "${CMAKE_BINARY_DIR}/pybind11-headers")
  file(GLOB_RECURSE headers RELATIVE "${pybind11_INCLUDE_DIR}" "${pybind11_INCLUDE_DIR}/*.h")
  foreach(h IN LISTS headers)
    get_filename_component(dir "${stable}/${h}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${pybind11_INCLUDE_DIR}/${h}" "${stable}/${h}" ONLY_IF_DIFFERENT)
  endforeach()
  set_target_properties(pybind11::pybind11_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${stable}")
endfunction()
