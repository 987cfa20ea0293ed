wb_fuzz_target(mqtt_packet LIBS wb_io_mqtt)
