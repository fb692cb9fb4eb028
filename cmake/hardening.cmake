# The hardening Debian gives its own daemons, for every build that ships:
# stack protectors, FORTIFY's checked libc calls, stack-clash probes, control
# flow protection where the architecture has it, and a read-only relocation
# table bound at start. The static program is a static PIE, so the kernel
# loads it at a random address. tests/binary/check-hardening reads the built
# program and fails when any of this is lost.
#
# Sanitizer and fuzzing builds leave it off: FORTIFY swaps libc calls for
# glibc's __*_chk forms, and GCC 12's ASan runtime intercepts 6 of the 79
# (the printf family), not __memcpy_chk or __read_chk, so ASan would miss
# overflows it is there to find; their runtimes cannot be
# linked into a static PIE; and those builds are for finding faults, not for
# shipping.
#
# CET (indirect-branch tracking and shadow stacks) cannot be had: the linker
# marks a program only when every object in it is marked, and Debian 12's
# libc.a (none of its 2070 members) and libssl.a (none of 46) carry the
# marking. -fcf-protection still puts the landing pads in our own code, for
# the day those archives have them.
if(QUILLON_SANITIZE OR QUILLON_FUZZ)
  set(QUILLON_FINDS_FAULTS ON)
  set(QUILLON_SHIPS OFF)
else()
  set(QUILLON_FINDS_FAULTS OFF)
  set(QUILLON_SHIPS ON)
endif()
option(QUILLON_HARDEN "Build with the hardening flags" ${QUILLON_SHIPS})
# libstdc++'s precondition checks (bounds of operator[], front() of an empty
# container...). They cost more per scrape than all of the above together
# (docs/decisions/hardening.md), so the shipped build goes without; the
# sanitizer and fuzzing builds, which look for exactly such faults, have
# them.
option(QUILLON_GLIBCXX_ASSERTIONS "Build with libstdc++'s assertions" ${QUILLON_FINDS_FAULTS})

if(QUILLON_HARDEN)
  include(CheckCXXCompilerFlag)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  # FORTIFY needs the optimiser's object sizes; glibc warns and does nothing
  # without optimisation, so a Debug build goes without.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    # Return addresses signed (PAC) and branch targets marked (BTI). As with
    # CET, BTI is enforced only when every object is marked, which Debian's
    # archives are not; the signing works function by function.
    check_cxx_compiler_flag(-mbranch-protection=standard QUILLON_HAS_BRANCH_PROTECTION)
    if(QUILLON_HAS_BRANCH_PROTECTION)
      add_compile_options(-mbranch-protection=standard)
    endif()
  endif()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
if(QUILLON_GLIBCXX_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
