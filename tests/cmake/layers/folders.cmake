# The libraries stand in layers, kx_top on kx_mid on kx_base, but kx_top's
# header shares kx_base's folder: base/ and mid/ include each other.
set(KX_ROOT ${KX_FIXTURE}/circle)
set(KX_LIBRARIES kx_base kx_mid kx_top)
set(KX_DEPS_kx_base)
set(KX_DEPS_kx_mid kx_base)
set(KX_DEPS_kx_top kx_mid)
set(KX_FILES_kx_base ${KX_ROOT}/base/Base.h)
set(KX_FILES_kx_mid ${KX_ROOT}/mid/Mid.h)
set(KX_FILES_kx_top ${KX_ROOT}/base/Top.h)
