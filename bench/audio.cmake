# The audio decoders' benchmark: the daemon core beyond the reference
# clock framework is left out, as in the driver fuzz target.
include(${CMAKE_SOURCE_DIR}/tests/support/seams.cmake)
set(BENCH_bench_audio_SEAMS ${REFCLOCK_DRIVER_SEAMS})
