module vantorel.local/bench/callgo

go 1.19
