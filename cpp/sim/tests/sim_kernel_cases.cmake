# Read by ctest as it starts (SIM_KERNEL_TESTS: the harness): one test per case that
# `sim_kernel_tests --list` prints ("<set>\t<case>"), and one for each instruction set this CPU
# or build lacks (a bare "<set>"), which exits 77 and is reported skipped.  Should the listing
# fail (the harness is not built), one test runs it, so that ctest reports the failure.
execute_process(COMMAND "${SIM_KERNEL_TESTS}" --list
  OUTPUT_VARIABLE sim_kernel_cases RESULT_VARIABLE sim_kernel_status ERROR_QUIET)
if(NOT sim_kernel_status EQUAL 0)
  add_test(sim_kernels/list "${SIM_KERNEL_TESTS}" --list)
else()
  string(REPLACE "\n" ";" sim_kernel_cases "${sim_kernel_cases}")
  foreach(line IN LISTS sim_kernel_cases)
    string(FIND "${line}" "\t" tab)
    if(line STREQUAL "")
      continue()
    elseif(tab EQUAL -1)
      add_test("sim_kernels/${line}" "${SIM_KERNEL_TESTS}" "${line}")
      set_tests_properties("sim_kernels/${line}" PROPERTIES SKIP_RETURN_CODE 77)
    else()
      string(SUBSTRING "${line}" 0 ${tab} isa)
      math(EXPR start "${tab} + 1")
      string(SUBSTRING "${line}" ${start} -1 name)
      add_test("sim_kernels/${isa}/${name}" "${SIM_KERNEL_TESTS}" "${isa}" --case "${name}")
      set_tests_properties("sim_kernels/${isa}/${name}" PROPERTIES SKIP_RETURN_CODE 77)
    endif()
  endforeach()
endif()
