kx_test(fiducial_candidate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialCandidateTest.cpp
        LIBS kx_model kx_tools)
kx_test(fiducial_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialImageTest.cpp
        LIBS kx_model kx_tools kx_allocation_counter)
kx_test(coarse_candidates_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoarseCandidatesTest.cpp
        LIBS kx_model)
