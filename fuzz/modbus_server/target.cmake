wb_fuzz_target(modbus_server LIBS wb_io_modbus)
