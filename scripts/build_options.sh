# The options of the plain build in build/, sourced by the scripts that configure it
# (run_example.sh, test.sh, package_check.sh): both of the README's commands configure
# the folder alike, so that whichever runs first, the other compiles only what the
# first did not build (the tests and benchmarks), never the library again.
# Every option the build depends on is given, whatever an earlier configure of the
# folder left in its cache (a folder configured without the tests would otherwise stay
# so, and ctest would find nothing to run).
# Line tables only (-g1) rather than full debug information: a failing case's
# backtrace names every frame's file and line all the same, and the library compiles
# in about five sixths of the time. (A build to step through with a debugger is
# configured with the build type's own -g.)
# With ACP_WERROR=1 in the environment (the project's own CI sets it in .ci/run) every
# build treats warnings in the project's own code as errors; CI=true alone, which most
# CI services set, does not, so that a user's CI with another compiler still builds.
# shellcheck shell=bash disable=SC2034
plain_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DACP_TESTS=ON -DACP_BENCH=ON -DACP_EXAMPLES=ON -DACP_SANITIZE=OFF
  -DACP_TSAN=OFF -DACP_FUZZ=OFF "-DACP_WERROR=$([ "${ACP_WERROR:-}" = 1 ] && echo ON || echo OFF)"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
