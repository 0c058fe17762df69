# Build identity: short revision, dirty field and build time, baked into one marker literal.
find_package(Git QUIET)
set(CV_COMMIT "0000000")
set(CV_DIRTY "0")
if(GIT_FOUND)
    # The full revision cut to 7 digits: --short gives more where 7 would be ambiguous.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _rev
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND _rev MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${_rev}" 0 7 CV_COMMIT)
        execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _st ERROR_QUIET)
        if(NOT "${_st}" STREQUAL "")
            set(CV_DIRTY "1")
        endif()
    endif()
endif()
execute_process(COMMAND date +%Y-%m-%dT%H:%M:%S%:z OUTPUT_VARIABLE CV_TIME
    OUTPUT_STRIP_TRAILING_WHITESPACE)
# The package version: pyproject.toml holds it once; pip's build passes it in too.
if(DEFINED SKBUILD_PROJECT_VERSION)
    set(CV_VERSION "${SKBUILD_PROJECT_VERSION}")
else()
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/pyproject.toml _version_line
        REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
    string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" CV_VERSION "${_version_line}")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/build_info.h.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/build_info.h @ONLY)
