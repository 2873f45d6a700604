#pragma once
#include <string>

namespace Framework {

class Policy;

class AbstractPolicyCallback {
public:
    virtual ~AbstractPolicyCallback() = default;
    // feature name, policy text, the previous policy; returns the new policy (owned by the
    // framework from then on) or null.
    virtual Policy* invoke(const std::string& feature, const std::string& text, Policy*& previous) const = 0;
};

class AbstractTaskletCallback {
public:
    virtual ~AbstractTaskletCallback() = default;
    virtual int invoke(const std::string& text) const = 0;  // 0 taken, -1 rejected
    virtual bool IsLongAction() const = 0;                   // runs on a thread of its own
};

template <class T>
class PolicyCallback : public AbstractPolicyCallback {
public:
    using Method = Policy* (T::*)(const std::string&, const std::string&, Policy*&);
    PolicyCallback(T* object, Method method, bool flag = false) : m_object(object), m_method(method), m_flag(flag) {}
    Policy* invoke(const std::string& feature, const std::string& text, Policy*& previous) const override {
        return (m_object->*m_method)(feature, text, previous);
    }

private:
    T* m_object;
    Method m_method;
    bool m_flag;
};

template <class T>
class TaskletCallback : public AbstractTaskletCallback {
public:
    using Method = int (T::*)(const std::string&);
    TaskletCallback(T* object, Method method, bool longAction) : m_object(object), m_method(method), m_longAction(longAction) {}
    int invoke(const std::string& text) const override { return (m_object->*m_method)(text); }
    bool IsLongAction() const override { return m_longAction; }

private:
    T* m_object;
    Method m_method;
    bool m_longAction;
};

}  // namespace Framework
