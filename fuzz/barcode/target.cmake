wb_fuzz_target(barcode LIBS wb_io_barcode INTERNAL io/io-barcode)
