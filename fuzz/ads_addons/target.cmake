wb_fuzz_target(ads_addons LIBS wb_io_ads wb_loader_ads_online wb_loader_ads_tpy INTERNAL io/io-ads)
