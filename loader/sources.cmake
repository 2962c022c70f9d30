set(TENZ_LOADER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/checked_load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_bytes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_checker.cpp)
