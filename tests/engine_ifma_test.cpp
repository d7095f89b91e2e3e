// Differential tests of the ifma kernel against the GMP oracle (to be written).
