#pragma once
// TolvaneLib::Singleton<T>: one process-wide T, made on the first
// GetInstance() (safe against concurrent first calls) and destroyed at exit.
//
// GetInstance is defined in the library only, for the types it instantiates
// there (extern template declarations beside each type): a host that
// instantiated it itself would get an object of its own.
namespace TolvaneLib {

template <class T>
class Singleton {
public:
    static T& GetInstance();
};

}  // namespace TolvaneLib
