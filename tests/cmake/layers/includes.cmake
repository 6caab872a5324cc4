# kx_high depends on kx_low but includes nothing of it, while a header of
# kx_low includes two of kx_high, one of them in a sub-folder; kx_low's include
# of a header that belongs to no library and its own include are not faults.
set(KX_ROOT ${KX_FIXTURE})
set(KX_LIBRARIES kx_low kx_high)
set(KX_DEPS_kx_low)
set(KX_DEPS_kx_high kx_low)
set(KX_FILES_kx_low ${KX_FIXTURE}/low/Low.h)
set(KX_FILES_kx_high ${KX_FIXTURE}/high/High.h ${KX_FIXTURE}/high/deep/Deep.h)
