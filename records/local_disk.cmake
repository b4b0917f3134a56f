# Where the records database may live, one file per platform: no Qt, so the
# core-only build (the Windows one among them) builds and tests it too.
if(WIN32)
  set(_local_disk_platform local_disk_win32.cpp)
else()
  set(_local_disk_platform local_disk_posix.cpp)
endif()
add_library(local_disk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/local_disk.h
  ${CMAKE_CURRENT_LIST_DIR}/local_disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/${_local_disk_platform}
)
target_include_directories(local_disk PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_features(local_disk PUBLIC cxx_std_20)
if(WIN32)
  # Wide paths and Windows' errors, shared with the journal's platform file.
  target_include_directories(local_disk PRIVATE ${PROJECT_SOURCE_DIR}/journal)
  # Security descriptors (advapi32), the known folders (shell32, ole32, uuid).
  target_link_libraries(local_disk PRIVATE advapi32 shell32 ole32 uuid)
endif()
