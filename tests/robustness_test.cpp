// Robustness of the whole program under bad input, faults, interruptions and concurrency (to be written).
