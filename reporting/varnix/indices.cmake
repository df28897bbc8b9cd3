# The start-up index set-up: CreateIndices and the three index definitions.
varnix_module(varnix_indices
  SOURCES indices.cpp
  DEPS varnix_analytics
  TESTS indices_test.cpp
  TEST_DEPS varnix_analytics_testing varnix_standin)
