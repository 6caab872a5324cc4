# The fuzz targets, one per parser of outside input: name, source (in this
# folder) and libraries. Included by CMakeLists.txt here (libFuzzer builds,
# clang) and by tests/fuzz (replays of seeds and saved findings, any
# compiler), each with its own kx_fuzz_target.
kx_fuzz_target(fuzz_ombrix_packet SOURCES ombrix_packet_fuzz.cpp LIBS kx_records)
kx_fuzz_target(fuzz_gps_datagram SOURCES gps_datagram_fuzz.cpp LIBS kx_net)
kx_fuzz_target(fuzz_log_records SOURCES log_records_fuzz.cpp LIBS kx_datalog)
kx_fuzz_target(fuzz_sensor_cal SOURCES sensor_cal_fuzz.cpp LIBS kx_calibration)
kx_fuzz_target(fuzz_fisheye_cal SOURCES fisheye_cal_fuzz.cpp LIBS kx_calibration)
kx_fuzz_target(fuzz_config_info SOURCES config_info_fuzz.cpp LIBS kx_config)
kx_fuzz_target(fuzz_filter_info SOURCES filter_info_fuzz.cpp LIBS kx_filter)
kx_fuzz_target(fuzz_fiducial_image SOURCES fiducial_image_fuzz.cpp LIBS kx_model kx_tools)
kx_fuzz_target(fuzz_brenza_packets SOURCES brenza_packets_fuzz.cpp LIBS kx_devices)
# The TCP server is driven over loopback, serving a tracker double.
kx_fuzz_target(fuzz_tcp_request SOURCES tcp_request_fuzz.cpp LIBS kx_net kx_platform)
