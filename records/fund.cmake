# The lab data and the Federal Information Fund's upload file: Qt Core and
# Qt SQL only, so that the command-line export needs no window. The upload
# file's schema is compiled in and checked with libxml2.
if(WIN32)
  # The static libxml2 of the Windows libraries' cache, through its own CMake
  # package, which also names what it links (ws2_32) and LIBXML_STATIC.
  find_package(libxml2 CONFIG REQUIRED)
  set(_fund_libxml2 LibXml2::LibXml2)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
  set(_fund_libxml2 PkgConfig::LIBXML2)
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/fund-import.xsd FUND_IMPORT_XSD)
configure_file(${CMAKE_CURRENT_LIST_DIR}/fund_schema_text.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/fund_schema_text.h @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/fund-import.xsd)
add_library(fund STATIC
  ${CMAKE_CURRENT_LIST_DIR}/labdata.h
  ${CMAKE_CURRENT_LIST_DIR}/labdata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fund_schema.h
  ${CMAKE_CURRENT_LIST_DIR}/fund_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fund_export.h
  ${CMAKE_CURRENT_LIST_DIR}/fund_export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_call_path.h
)
target_include_directories(fund PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(fund PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
# journal for the atomic writer.
target_link_libraries(fund PUBLIC calc journal Qt6::Core Qt6::Sql PRIVATE ${_fund_libxml2})
target_compile_features(fund PUBLIC cxx_std_20)
