# The four-callback Control Object that the tests' and the benchmark's
# Control Objects build on (callbackco.h). Included by both folders'
# CMakeLists; the first defines the library.
include_guard(GLOBAL)
add_library(callbackco STATIC ${CMAKE_CURRENT_LIST_DIR}/callbackco.cpp)
target_include_directories(callbackco PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(callbackco PUBLIC platform)
