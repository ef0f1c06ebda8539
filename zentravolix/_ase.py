"""The ASE calculator of a LinearModel (this module imports ASE)."""

from ase.calculators.calculator import Calculator, all_changes


class LinearModelCalculator(Calculator):
    """An ASE calculator of a ``LinearModel``: ``energy`` (and ``free_energy``, the same) in eV, ``forces`` in
    eV/Angstrom and ``stress`` in eV/Angstrom^3, Voigt order xx yy zz yz xz xy, stress = (1/V) dE/d strain: the
    units and conventions of ASE's ``get_stress``.

    ``atoms.calc = LinearModelCalculator(model)``. The structure must be periodic in all three directions, as the
    module requires. A request for the energy alone computes the rows only; forces or the stress compute all three
    quantities at once.
    """

    implemented_properties = ["energy", "free_energy", "forces", "stress"]

    def __init__(self, model, **kwargs):
        super().__init__(**kwargs)
        self.model = model

    def calculate(self, atoms=None, properties=("energy",), system_changes=all_changes):
        """Fill ``self.results`` for ``atoms`` (ASE's calculator interface)."""
        super().calculate(atoms, properties, system_changes)
        if set(properties) <= {"energy", "free_energy"}:
            energy = float(self.model.energies(self.atoms)[0])
            self.results = {"energy": energy, "free_energy": energy}
            return
        energies, forces, stresses = self.model.predict(self.atoms)
        energy = float(energies[0])
        self.results = {"energy": energy, "free_energy": energy, "forces": forces, "stress": stresses[0]}
