# Provides GTest::gtest and GTest::gtest_main for the test suite.
find_package(GTest REQUIRED)
