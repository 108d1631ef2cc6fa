# The hardening a Debian package gets from dpkg-buildflags, for every optimised build, so that the
# binary the tests and benchmarks run is the one the package ships. Not with the sanitizers:
# they bring their own checks and _FORTIFY_SOURCE gets in their way. TARVEL_HARDEN=OFF leaves it
# out, to measure what it costs.
option(TARVEL_HARDEN "Build with Debian's hardening flags" ON)
if(TARVEL_HARDEN AND NOT TARVEL_SANITIZE AND NOT TARVEL_TSAN AND NOT TARVEL_FUZZ)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
