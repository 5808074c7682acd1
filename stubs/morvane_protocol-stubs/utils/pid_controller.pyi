class PIDController:
    """
    A discrete PID controller whose integral decays exponentially with time and is held between integral_min and integral_max.
    """

    def __init__(self, kp: float, ki: float, kd: float, integral_decay_rate: float = 0.0, integral_min: float = float('-inf'), integral_max: float = float('inf')) -> None: ...

    def compute(self, setpoint: float, measured_value: float, dt: float = 1.0) -> float:
        """
        One control step: the output for `measured_value` against `setpoint` after a time step `dt`.
        """

    @property
    def kp(self) -> float: ...

    @kp.setter
    def kp(self, arg: float, /) -> None: ...

    @property
    def ki(self) -> float: ...

    @ki.setter
    def ki(self, arg: float, /) -> None: ...

    @property
    def kd(self) -> float: ...

    @kd.setter
    def kd(self, arg: float, /) -> None: ...

    @property
    def integral_decay_rate(self) -> float: ...

    @integral_decay_rate.setter
    def integral_decay_rate(self, arg: float, /) -> None: ...

    @property
    def integral_min(self) -> float: ...

    @integral_min.setter
    def integral_min(self, arg: float, /) -> None: ...

    @property
    def integral_max(self) -> float: ...

    @integral_max.setter
    def integral_max(self, arg: float, /) -> None: ...
