# Finds the server plug-in headers: a SuperCollider source tree given as SC_PATH, or the
# installed headers (Debian's supercollider-dev puts them under /usr/include/SuperCollider).
set(SC_PATH "" CACHE PATH "SuperCollider source tree (optional; installed headers are used otherwise)")

if(SC_PATH)
    set(_sc_candidates
        ${SC_PATH}/include/plugin_interface ${SC_PATH}/include/common ${SC_PATH}/include/server
        ${SC_PATH}/common)
else()
    find_path(SC_HEADER_ROOT NAMES plugin_interface/SC_PlugIn.h
        PATHS /usr/include/SuperCollider /usr/local/include/SuperCollider
        PATH_SUFFIXES SuperCollider)
    if(NOT SC_HEADER_ROOT)
        message(FATAL_ERROR "SuperCollider plug-in headers not found: install supercollider-dev or pass -DSC_PATH=<source tree>")
    endif()
    set(_sc_candidates ${SC_HEADER_ROOT}/plugin_interface ${SC_HEADER_ROOT}/common ${SC_HEADER_ROOT}/server)
endif()

set(SC_INCLUDE_DIRS "")
foreach(dir ${_sc_candidates})
    if(IS_DIRECTORY ${dir})
        list(APPEND SC_INCLUDE_DIRS ${dir})
    endif()
endforeach()
find_file(_sc_plugin_header SC_PlugIn.h PATHS ${SC_INCLUDE_DIRS} NO_DEFAULT_PATH)
if(NOT _sc_plugin_header)
    message(FATAL_ERROR "SC_PlugIn.h not found in ${SC_INCLUDE_DIRS}")
endif()
message(STATUS "SuperCollider headers: ${SC_INCLUDE_DIRS}")
