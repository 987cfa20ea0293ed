wb_fuzz_target(modbus_reply LIBS wb_io_modbus)
