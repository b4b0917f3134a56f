# The lab server: the schema check, the archive's choice of database, the
# background sender of the bench's records and their reading back (Qt Core
# and Qt SQL only). Included from records/CMakeLists.txt.
find_package(Qt6 REQUIRED COMPONENTS Core Sql)
# libpq itself: the sender cancels a query in flight and gives up a connect
# that hangs, which Qt SQL cannot.
find_package(PostgreSQL REQUIRED)

set(lab_server_sql ${PROJECT_SOURCE_DIR}/tools/lab-server.sql)
file(READ ${lab_server_sql} LAB_SERVER_SQL)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lab_server_sql})
configure_file(${CMAKE_CURRENT_LIST_DIR}/lab_server_schema.h.in
               ${PROJECT_BINARY_DIR}/records/generated/lab_server_schema.h @ONLY)

add_library(labserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lab_server.h
  ${CMAKE_CURRENT_LIST_DIR}/lab_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_sender.h
  ${CMAKE_CURRENT_LIST_DIR}/record_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_archive.h
  ${CMAKE_CURRENT_LIST_DIR}/server_archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_wait.h
)
# Waiting on libpq's socket, one file per platform.
if(WIN32)
  target_sources(labserver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/socket_wait_win32.cpp)
  target_link_libraries(labserver PRIVATE ws2_32)
else()
  target_sources(labserver PRIVATE ${CMAKE_CURRENT_LIST_DIR}/socket_wait_posix.cpp)
endif()
set_target_properties(labserver PROPERTIES AUTOMOC ON)
target_include_directories(labserver PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                           PRIVATE ${PROJECT_BINARY_DIR}/records/generated)
# fund: the lab data, which names the server; records: the archive's
# queries, which also read this bench's records back from the server.
target_link_libraries(labserver PUBLIC fund records Qt6::Core Qt6::Sql PRIVATE PostgreSQL::PostgreSQL)
