# Which block kernel each processor runs, and where the extended instructions are.

# Every processor model a deliverable promises, as qemu-user models it, with the block
# kernel the loaded plug-in must choose there and the benchmark cases it renders to their
# recorded checksums: neither a wrong choice nor an instruction the processor lacks can
# pass. The kernels without a hardware fused multiply-add are many times slower under
# emulation, so their models share the cases between them (on x86_64 each case also goes
# through the C library's code for processors without FMA; Westmere also renders
# heavy-limit-64 in portable_kernel_without_fma). The first model listed for a
# kernel, the one with the fewest features of those that take it, also renders the test
# programme to its own checksums. A later model with the same kernel offers every
# feature of the first (the same HWCAP bits; on x86_64 CPUID bits that are a superset,
# with the same choice of C library code), so the programme there could only fail where
# it fails on the first. For such a model "-" means its cases are rendered the same way
# elsewhere (the first model's, or the suite's on qemu's default processor): it renders
# the first quarter second of the benchmark programme at the plug-in's defaults, which
# every kernel on every target renders to the checksum below, with the kernel checked.
# Not in the sanitizer trees (their shadow memory does not map under qemu-user).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(velmora_qemu_name qemu-x86_64)
  set(velmora_qemu_root "")
  set(velmora_processor_models
    Nehalem x86_64-exact-fma moderate-limit-64
    Westmere x86_64-exact-fma heavy-compress-512
    Denverton x86_64-exact-fma moderate-compress-512
    Haswell x86_64-fma heavy-compress-512,moderate-limit-64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(velmora_qemu_name qemu-arm)
  set(velmora_qemu_root -L /usr/arm-linux-gnueabihf)
  set(velmora_processor_models
    cortex-a8 armv7-exact-fma heavy-compress-512
    cortex-a9 armv7-exact-fma moderate-limit-64
    cortex-a7 armv7-vfpv4 heavy-compress-512,moderate-limit-64
    cortex-a15 armv7-vfpv4 -)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(velmora_qemu_name qemu-aarch64)
  set(velmora_qemu_root -L /usr/aarch64-linux-gnu)
  set(velmora_processor_models
    cortex-a53 armv8-pair heavy-compress-512,moderate-limit-64
    cortex-a72 armv8 heavy-compress-512,moderate-limit-64
    max armv8 -)
endif()
set(velmora_short_programme_checksum 0xabf7e094d59561ca)
find_program(VELMORA_QEMU_FOR_MODELS ${velmora_qemu_name})
if(velmora_processor_models AND VELMORA_QEMU_FOR_MODELS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  list(LENGTH velmora_processor_models velmora_count)
  math(EXPR velmora_last "${velmora_count} - 1")
  set(velmora_kernels_seen)
  foreach(at RANGE 0 ${velmora_last} 3)
    math(EXPR at_kernel "${at} + 1")
    math(EXPR at_cases "${at} + 2")
    list(GET velmora_processor_models ${at} model)
    list(GET velmora_processor_models ${at_kernel} kernel)
    list(GET velmora_processor_models ${at_cases} cases)
    set(run ${VELMORA_QEMU_FOR_MODELS} -cpu ${model} ${velmora_qemu_root})
    if(cases STREQUAL "-")
      add_test(NAME processor_${model}
        COMMAND ${run} $<TARGET_FILE:velmora-bench-render> --plugin $<TARGET_FILE:Velmora> --seconds 0.25
                --expect ${velmora_short_programme_checksum} --expect-kernel ${kernel})
    else()
      add_test(NAME processor_${model}
        COMMAND ${run} $<TARGET_FILE:velmora-bench-render> --plugin $<TARGET_FILE:Velmora> --seconds 3
                --case ${cases} --expect-recorded --expect-kernel ${kernel})
      set_property(GLOBAL APPEND PROPERTY VELMORA_RECORDED_ELSEWHERE "${kernel}:${cases}")
    endif()
    set_tests_properties(processor_${model} PROPERTIES TIMEOUT 600)
    if(NOT kernel IN_LIST velmora_kernels_seen)
      list(APPEND velmora_kernels_seen ${kernel})
      # The programme's artefacts go to a folder of the model's own, outside the folder
      # compared across targets.
      set(artefacts ${CMAKE_BINARY_DIR}/cpu-artefacts/${model})
      file(MAKE_DIRECTORY ${artefacts})
      add_test(NAME processor_${model}_programme
        COMMAND ${run} $<TARGET_FILE:test_engine> "-tc=the test programme*")
      set_tests_properties(processor_${model}_programme PROPERTIES TIMEOUT 600
                           ENVIRONMENT VELMORA_ARTEFACT_DIR=${artefacts})
    endif()
  endforeach()
endif()

# A kernel that a test above renders to a case's recorded checksum through the loaded
# plug-in need not render that case once more when forced in process (engine_kernels):
# that is the slowest part of the suite under emulation.
get_property(velmora_recorded_elsewhere GLOBAL PROPERTY VELMORA_RECORDED_ELSEWHERE)
if(velmora_recorded_elsewhere AND TEST engine_kernels)
  list(JOIN velmora_recorded_elsewhere " " velmora_recorded_elsewhere)
  set_tests_properties(engine_kernels PROPERTIES
    ENVIRONMENT "VELMORA_RECORDED_ELSEWHERE=${velmora_recorded_elsewhere}")
endif()

# Extended instructions (FMA and AVX on x86_64; VFPv4, NEON and d16-d31 on armhf) only
# in the functions of the kernels compiled for them, which are chosen at run time; the
# rest of each library (VST 2 and LV2) is the deliverable's baseline. arm64 dispatches
# no extension.
get_property(velmora_extended_kernels GLOBAL PROPERTY VELMORA_EXTENDED_KERNELS)
set(velmora_scan_patterns)
foreach(ident ${velmora_extended_kernels})
  list(APPEND velmora_scan_patterns kernel_${ident})
endforeach()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(velmora_scan_machine X86-64)
  set(velmora_scan_flags -mfma)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(velmora_scan_machine ARM)
  set(velmora_scan_flags -mfpu=neon-vfpv4)
endif()
if(velmora_scan_machine)
  add_test(NAME kernel_instructions
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_kernel_instructions.py ${CMAKE_OBJDUMP}
            $<TARGET_FILE:Velmora> ${velmora_scan_machine} ${velmora_scan_patterns})
  if(TARGET velmora_lv2)
    add_test(NAME lv2_kernel_instructions
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_kernel_instructions.py ${CMAKE_OBJDUMP}
              $<TARGET_FILE:velmora_lv2> ${velmora_scan_machine} ${velmora_scan_patterns})
  endif()
  # The scan itself: it accepts a kernel's fused multiply-add and names the function
  # outside the kernels that has one.
  add_library(kernel_scan_fixture SHARED ${CMAKE_CURRENT_SOURCE_DIR}/kernel_scan_fixture.cpp)
  target_compile_options(kernel_scan_fixture PRIVATE ${velmora_scan_flags})
  add_test(NAME kernel_instructions_scan_rejects
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_kernel_instructions.py ${CMAKE_OBJDUMP}
            $<TARGET_FILE:kernel_scan_fixture> ${velmora_scan_machine} kernel_fixture)
  set_tests_properties(kernel_instructions_scan_rejects PROPERTIES
    PASS_REGULAR_EXPRESSION "in 1 function outside the kernels kernel_fixture:\n  leakedFusedStep: ")
endif()
