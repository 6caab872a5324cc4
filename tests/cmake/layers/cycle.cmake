# kx_a sits on top of the cycle kx_b -> kx_c -> kx_d -> kx_b; kx_e is apart.
set(KX_LIBRARIES kx_a kx_b kx_c kx_d kx_e)
set(KX_DEPS_kx_a kx_b kx_e)
set(KX_DEPS_kx_b kx_c)
set(KX_DEPS_kx_c kx_d kx_e)
set(KX_DEPS_kx_d kx_b)
set(KX_DEPS_kx_e)
