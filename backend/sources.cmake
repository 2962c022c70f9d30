set(TENZ_BACKEND_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/introspection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/attribute_writing.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inference.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/intra_op_threads.cpp)
