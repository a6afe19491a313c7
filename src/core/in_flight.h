// How many operations of one kind are under way, for tests that must know
// when what they started is over.
#pragma once

class InFlightCount {
public:
    // Counts one from its making to its end: put in a coroutine's frame, it
    // counts the coroutine until it ends, however it ends.
    class Mark {
    public:
        explicit Mark(InFlightCount &count) : _count(count) { ++_count._value; }
        ~Mark() { --_count._value; }
        Mark(const Mark &) = delete;
        Mark &operator=(const Mark &) = delete;

    private:
        InFlightCount &_count;
    };

    int value() const { return _value; }

private:
    int _value = 0;
};
