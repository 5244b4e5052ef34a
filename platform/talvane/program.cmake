# The host program `talvane`. It is written to the top of the build folder, next to the
# plug-in library, because its default plug-ins folder is its own folder.

# The command line and the reports: pure code that the tests link on its own.
add_library(talvane_cli STATIC cli_args.cpp cli_report.cpp)
target_link_libraries(talvane_cli PUBLIC lirvo_tracker)

set(TALVANE_PROGRAM_SOURCES main.cpp cli_session.cpp cli_system.cpp)
if(WIN32)
  list(APPEND TALVANE_PROGRAM_SOURCES cli_system_windows.cpp)
else()
  list(APPEND TALVANE_PROGRAM_SOURCES cli_system_posix.cpp)
endif()

add_executable(talvane ${TALVANE_PROGRAM_SOURCES})
target_compile_definitions(talvane PRIVATE TALVANE_VERSION="${PROJECT_VERSION}")
target_link_libraries(talvane PRIVATE talvane_cli lirvo_tracker talvane_runtime)
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set_target_properties(talvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
# Building the program builds what it loads by default.
add_dependencies(talvane Lirvo_MPD)
