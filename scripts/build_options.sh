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
# ACP_WERROR in the environment takes the truth values CMake users write, in any case:
# 1, ON, TRUE or YES turns warnings in the project's own code into errors in every
# build these scripts configure (the project's own CI sets ACP_WERROR=1 in .ci/run);
# 0, OFF, FALSE, NO, empty or unset leaves them warnings. Any other value (CMake's rarer
# Y, N or 2 among them) stops the script that sources this file, with exit status 2,
# before it installs or builds anything. CI=true alone, which most CI services set,
# does not turn it on, so that a user's CI with another compiler still builds.
# werror_option is the option as each configure gives it.
# shellcheck shell=bash disable=SC2034
werror_option=${ACP_WERROR:-}
case ${werror_option,,} in
  1 | on | true | yes) werror_option=-DACP_WERROR=ON ;;
  "" | 0 | off | false | no) werror_option=-DACP_WERROR=OFF ;;
  *)
    echo "ACP_WERROR='$ACP_WERROR' is none of 1, ON, TRUE, YES (warnings are errors) or 0, OFF, FALSE, NO (they" \
      "are not, as when unset), in any case" >&2
    exit 2
    ;;
esac
plain_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DACP_TESTS=ON -DACP_BENCH=ON -DACP_EXAMPLES=ON -DACP_SANITIZE=OFF
  -DACP_TSAN=OFF -DACP_FUZZ=OFF "$werror_option"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
