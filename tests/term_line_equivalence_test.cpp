// Equivalence of the hand-written classifier with the C library's formatted input (to be written).
