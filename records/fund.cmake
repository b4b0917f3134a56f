# The lab data and the Federal Information Fund's upload file: Qt Core and
# Qt SQL only, so that the command-line export needs no window.
add_library(fund STATIC
  ${CMAKE_CURRENT_LIST_DIR}/labdata.h
  ${CMAKE_CURRENT_LIST_DIR}/labdata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fund_export.h
  ${CMAKE_CURRENT_LIST_DIR}/fund_export.cpp
)
target_include_directories(fund PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(fund PUBLIC calc Qt6::Core Qt6::Sql)
target_compile_features(fund PUBLIC cxx_std_20)
