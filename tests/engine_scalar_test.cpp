// Differential tests of the scalar kernel against the GMP oracle (to be written).
